// A tab another view asks the detail drawer to show (the grid's row menu
// opens "wayback"); the drawer takes it and clears the request.
import { writable } from 'svelte/store';

export const requestedDrawerTab = writable<string | null>(null);
