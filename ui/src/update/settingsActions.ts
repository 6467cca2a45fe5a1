// The self-update flow as the Settings page's version row uses it: the availability check on every
// visit and the install action of the "Install and Restart" button. The toasts take the interface
// language of the moment they are shown.
import i18n from "../i18n";
import { checkAvailability, installAndRestart } from "./flow";
import type { SettingsUpdateActions } from "./types";

export const selfUpdate: SettingsUpdateActions = {
  checkAvailability(report) {
    void checkAvailability(report);
  },
  install(setInstalling) {
    void installAndRestart(setInstalling, i18n.t);
  },
};
