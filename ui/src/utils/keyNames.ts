// Key names as the desktop of the system the program was built for writes them: macOS shows its
// modifier symbols and "Cmd", Linux desktops spell out "Ctrl" and "Shift". The system is fixed when
// the page is built (the native side answers the same system to get_simple_system_info), so the
// names are constants of the build.

export type BuildOs = "macos" | "linux";

declare const __TIDEWICK_OS__: BuildOs;

export interface KeyNames {
  /** The screenshot shortcut's badge on the Home page. */
  screenshotShortcut: string;
  /** The paste keys named in the screenshot toast. */
  paste: string;
}

export function keyNames(os: BuildOs): KeyNames {
  return os === "macos"
    ? { screenshotShortcut: "⌘⇧A", paste: "Cmd+V" }
    : { screenshotShortcut: "Ctrl+Shift+A", paste: "Ctrl+V" };
}

export const BUILD_OS: BuildOs = __TIDEWICK_OS__;
export const KEY_NAMES: KeyNames = keyNames(BUILD_OS);
