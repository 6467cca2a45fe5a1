// The Models page's four line icons, drawn in the text colour of their place at 18 px.
import type { ReactNode } from "react";

function Icon({ children }: { children: ReactNode }) {
  return (
    <svg
      width={18}
      height={18}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

/** A check mark in a circle: the router is installed. */
export function CheckCircleIcon() {
  return (
    <Icon>
      <circle cx="12" cy="12" r="9.5" />
      <path d="M7.8 12.3l2.9 2.9 5.5-5.8" />
    </Icon>
  );
}

/** A downward arrow into a tray: the router can be installed. */
export function InstallIcon() {
  return (
    <Icon>
      <path d="M12 3.5v11" />
      <path d="M7.5 10l4.5 4.5 4.5-4.5" />
      <path d="M3.5 14.5v4a2 2 0 0 0 2 2h13a2 2 0 0 0 2-2v-4" />
    </Icon>
  );
}

/** An open eye: the key is shown. */
export function EyeIcon() {
  return (
    <Icon>
      <path d="M1.8 12s3.7-7 10.2-7 10.2 7 10.2 7-3.7 7-10.2 7S1.8 12 1.8 12z" />
      <circle cx="12" cy="12" r="3" />
    </Icon>
  );
}

/** A struck-through eye: the key is hidden. */
export function EyeOffIcon() {
  return (
    <Icon>
      <path d="M9.9 5.2A10.6 10.6 0 0 1 12 5c6.5 0 10.2 7 10.2 7a17.6 17.6 0 0 1-2.6 3.5" />
      <path d="M6.6 6.6C3.6 8.5 1.8 12 1.8 12s3.7 7 10.2 7a10.4 10.4 0 0 0 5.4-1.6" />
      <path d="M9.9 9.9a3 3 0 0 0 4.2 4.2" />
      <path d="M2.5 2.5l19 19" />
    </Icon>
  );
}
