// The address the Home page's mail buttons write to. It is a setting of the page's build
// (VITE_CONTACT_EMAIL); the default is a placeholder that reaches no one.
export const CONTACT_EMAIL: string = import.meta.env.VITE_CONTACT_EMAIL || "contact@tidewick.invalid";

/** The mail URL of one button: the subject comes already percent-encoded, the body is empty. */
export function mailUrl(subject: "Feature%20Request" | "Contact"): string {
  return `mailto:${CONTACT_EMAIL}?subject=${subject}&body=`;
}
