// The App root's update effect. It runs when the App root mounts and again whenever the automatic
// update switch or the language (through the translation function) changes: the post-update
// check, and with `autoUpdate` on the background update 3 s later. A stored record without
// `autoUpdate` starts no background update.
import { useEffect } from "react";
import type { TFunction } from "i18next";

import { runUpdateEffect } from "./flow";

export function useUpdateEffect(autoUpdate: boolean | undefined, t: TFunction): void {
  useEffect(() => {
    void runUpdateEffect(autoUpdate === true, t);
  }, [autoUpdate, t]);
}
