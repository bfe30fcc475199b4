// The application menu as the backend describes it, and matching key presses
// against its accelerators ("Ctrl+Shift+C", "Ctrl+,", "Ctrl+Enter").

export interface MenuItem {
  label: string;
  accelerator: string;
  action: 'emit' | 'quit' | 'toggleFullScreen' | 'separator';
  event: string;
  payload: string | null;
}

export interface Menu {
  label: string;
  predefinedEdit: boolean;
  items: MenuItem[];
}

const keyNames: Record<string, string> = { enter: 'Enter', backspace: 'Backspace' };

// True when the key event presses the accelerator. Ctrl stands for Cmd on a Mac.
export function matchesAccelerator(accelerator: string, e: Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'shiftKey' | 'altKey'>): boolean {
  if (!accelerator) return false;
  const parts = accelerator.length > 1 ? accelerator.split(/\+(?=.)/) : [accelerator];
  const key = parts[parts.length - 1];
  const wantCtrl = parts.includes('Ctrl');
  const wantShift = parts.includes('Shift');
  if ((e.ctrlKey || e.metaKey) !== wantCtrl || e.shiftKey !== wantShift || e.altKey) return false;
  const pressed = keyNames[e.key.toLowerCase()] ?? e.key;
  return pressed.toLowerCase() === key.toLowerCase();
}

// How an accelerator reads in the menu: "Ctrl+Shift+C" on Linux and Windows, "⌘⇧C" on a Mac.
export function acceleratorLabel(accelerator: string, mac: boolean): string {
  if (!mac) return accelerator;
  return accelerator.replace('Ctrl+', '⌘').replace('Shift+', '⇧');
}

// A file dialog the backend asks the page to show (browser mode only).
export interface DialogRequest {
  id: string;
  kind: 'save' | 'open' | 'folder';
  title: string;
  defaultDirectory: string;
  defaultFilename: string;
  filters: { displayName: string; pattern: string }[];
}
