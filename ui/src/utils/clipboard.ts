import { clipboard } from "../platform";

/** Writes the text to the system clipboard (with `label` when given); rejects with the service's error text. */
export function copyToClipboard(text: string, options?: { label?: string }): Promise<void> {
  return clipboard.writeText(text, options);
}
