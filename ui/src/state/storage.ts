// Local storage access of the application state. Storage that cannot be used (disabled, full)
// never stops the page: a read counts as nothing stored, a failed write is reported on the console.

export function readText(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** The stored JSON object under `key`; anything else (absent, not JSON, not an object) is absent. */
export function readObject(key: string): Record<string, unknown> | undefined {
  const text = readText(key);
  if (text === null) return undefined;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : undefined;
  } catch {
    return undefined;
  }
}

export function writeText(key: string, text: string): void {
  try {
    localStorage.setItem(key, text);
  } catch (error) {
    console.error(`Failed to save "${key}" to local storage:`, error);
  }
}
