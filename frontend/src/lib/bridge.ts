// The bridge to the backend, the same in both ways in. Inside the desktop
// window the web view's "brightwren" message handler answers each call with
// the result as JSON text, and the window delivers events by calling
// window.__brightwrenEvent(name, payload). In a browser (brightwren serve)
// calls are posted to /api/call and events arrive on the /api/events stream.

type Listener = (payload: any) => void;

interface ReplyHandler {
  postMessage(body: string): Promise<string>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { brightwren?: ReplyHandler } };
    __brightwrenEvent?: (name: string, payload: unknown) => void;
  }
}

const windowHandler = window.webkit?.messageHandlers?.brightwren;

// True inside the desktop window; false in a browser.
export const inWindow = windowHandler !== undefined;

const listeners = new Map<string, Set<Listener>>();

// Delivers an event to every listener of its name. The page's own menu in
// the browser mode uses it to raise the same events the native menu sends.
export function dispatch(name: string, payload: unknown = null): void {
  for (const fn of listeners.get(name) ?? []) {
    try {
      fn(payload);
    } catch (err) {
      console.error(`listener of ${name} failed`, err);
    }
  }
}

// Listens to a backend event; returns the function that stops listening.
export function on(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => set.delete(fn);
}

// Calls a service method; rejects with the method's error text.
export async function call<T = unknown>(service: string, method: string, ...args: unknown[]): Promise<T> {
  const body = JSON.stringify({ service, method, args });
  if (windowHandler) {
    let reply: string;
    try {
      reply = await windowHandler.postMessage(body);
    } catch (err) {
      throw new Error(err instanceof Error ? err.message : String(err));
    }
    return JSON.parse(reply) as T;
  }
  const res = await fetch('/api/call', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body,
  });
  let answer: { result?: T; error?: string };
  try {
    answer = await res.json();
  } catch {
    throw new Error(`the backend answered HTTP ${res.status}`);
  }
  if (answer.error !== undefined) throw new Error(answer.error);
  if (!res.ok) throw new Error(`the backend answered HTTP ${res.status}`);
  return answer.result as T;
}

if (windowHandler) {
  window.__brightwrenEvent = dispatch;
} else if (typeof EventSource !== 'undefined') {
  // The browser reconnects by itself when the stream drops.
  const stream = new EventSource('/api/events');
  stream.onmessage = (e: MessageEvent<string>) => {
    const { name, payload } = JSON.parse(e.data) as { name: string; payload: unknown };
    dispatch(name, payload);
  };
}
