// The export dialog's formats and how its file name follows the grid's view
// and the chosen format.

export interface ExportFormat {
  id: 'csv' | 'xlsx' | 'tsv' | 'gsheet';
  label: string;
  note: string;
}

export const exportFormats: readonly ExportFormat[] = [
  { id: 'csv', label: 'Comma Separated Values (*.csv)', note: 'Any spreadsheet or script; split into parts above 1,000,000 rows' },
  { id: 'xlsx', label: 'Excel Workbook (*.xlsx)', note: 'One styled worksheet, every cell as text' },
  { id: 'tsv', label: 'Tab Separated Values (*.tsv)', note: 'Plain text with tabs between the cells' },
  { id: 'gsheet', label: 'Google Sheets (*.gsheet)', note: 'A new spreadsheet in a linked Google Drive' },
];

// "snippets_over60.csv" for the category snippets with the sub-filter over60.
export const defaultFileName = (category: string, subFilter: string, format: string) =>
  `${category}_${subFilter}.${format}`;

// The name with its extension replaced by the format's; a name without an
// extension gets one.
export function withFormat(name: string, format: string): string {
  const trimmed = name.trim();
  const dot = trimmed.lastIndexOf('.');
  const slash = trimmed.lastIndexOf('/');
  const base = dot > slash + 1 ? trimmed.slice(0, dot) : trimmed;
  return `${base}.${format}`;
}

// The spreadsheet title a Google Sheets export gets: the name without ".gsheet".
export const sheetTitle = (name: string) => name.trim().replace(/\.gsheet$/i, '');
