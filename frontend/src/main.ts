import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { initAppearance } from './lib/appearance';
import { initTheme } from './lib/theme';

initTheme();
initAppearance();
const target = document.createElement('div');
target.id = 'app';
document.body.appendChild(target);
mount(App, { target });
