// Loading the settings form from the backend and saving it back.
import { SettingsAPI, SettingsFormAPI, type CrawlConfig } from '../lib/api';
import { fromConfig, toConfig, type UiState } from './form';

export async function loadForm() {
  return fromConfig(await SettingsAPI.GetConfig());
}

// Checks the configuration with the backend first, so a pattern that does
// not compile is refused with the backend's own message and nothing is saved.
export async function saveForm(cfg: CrawlConfig, ui: UiState): Promise<CrawlConfig> {
  const config = toConfig(cfg, ui);
  await SettingsFormAPI.ValidateConfig(config);
  await SettingsAPI.SaveConfig(config);
  return config;
}

export const message = (err: unknown) => (err instanceof Error ? err.message : String(err));
