// Where the self-update flow plugs into the Settings page's version row. The page owns the row's
// state (the update status and the installing flag) and hands the flow two setters; the flow owns
// what it asks the self-update service, what it writes to the console and which toasts it shows.
//
// Until the self-update flow is part of the page, `noSelfUpdate` stands in: nothing is ever
// offered, so the row shows the running version and "Already on the latest version". The flow
// plugs in by putting its own `SettingsUpdateHooks` in place of `noSelfUpdate` as the context's
// default (or by providing the context around the App root); the page itself does not change.
import { createContext, useContext } from "react";

/** What the availability check found: an offered version, or none. */
export interface UpdateOffer {
  available: boolean;
  /** The offered version, present only while `available` is true. */
  newVersion?: string;
}

export interface SettingsUpdateHooks {
  /**
   * The availability check, started once on every mount of the page. It reports what it found
   * through `report`, at most once; a failing check does not report (the row keeps its state).
   */
  checkAvailability(report: (offer: UpdateOffer) => void): void;
  /**
   * The install action behind the "Install and Restart" button. It sets the installing flag
   * through `setInstalling` when it starts and clears it when it gives up; on success the
   * application restarts and the flag stays set.
   */
  install(setInstalling: (installing: boolean) => void): void;
}

/** No self-update flow: never offers anything, so the install button never shows. */
export const noSelfUpdate: SettingsUpdateHooks = {
  checkAvailability(report) {
    report({ available: false });
  },
  install() {},
};

export const SettingsUpdateContext = createContext<SettingsUpdateHooks>(noSelfUpdate);

export function useSettingsUpdateHooks(): SettingsUpdateHooks {
  return useContext(SettingsUpdateContext);
}
