// Placeholder until the translation is written: every text falls back to English.
import type { Table } from "./en";

const table: Partial<Table> = {};

export default table;
