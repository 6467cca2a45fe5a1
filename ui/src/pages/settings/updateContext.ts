// Where the self-update flow plugs into the Settings page's version row: a context holding the
// row's two actions. Its default is the application's self-update flow; a test may provide another.
import { createContext, useContext } from "react";

import { selfUpdate } from "../../update/settingsActions";
import type { SettingsUpdateActions } from "../../update/types";

export const SettingsUpdateContext = createContext<SettingsUpdateActions>(selfUpdate);

export function useSettingsUpdateActions(): SettingsUpdateActions {
  return useContext(SettingsUpdateContext);
}
