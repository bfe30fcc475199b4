import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { initTheme } from './lib/theme';

initTheme();
const target = document.createElement('div');
target.id = 'app';
document.body.appendChild(target);
mount(App, { target });
