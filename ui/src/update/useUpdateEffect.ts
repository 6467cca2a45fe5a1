// The App root's update effect. It runs when the App root mounts and again whenever the automatic
// update switch or the language (through the translation function) changes: the post-update
// check, and with `autoUpdate` on the background update 3 s later. A stored record without
// `autoUpdate` starts no background update. A change of the switch or the language cancels no
// earlier run; the App root's unmount cancels every background update that is still waiting.
import { useEffect, useRef } from "react";
import type { TFunction } from "i18next";

import { runUpdateEffect } from "./flow";

export function useUpdateEffect(autoUpdate: boolean | undefined, t: TFunction): void {
  // One controller per mount, aborted at unmount. Declared before the effect that runs the
  // update, so that the update effect of a (re)mount sees the controller of that mount.
  const owner = useRef<AbortController | null>(null);
  useEffect(() => {
    const controller = new AbortController();
    owner.current = controller;
    return () => controller.abort();
  }, []);

  useEffect(() => {
    void runUpdateEffect(autoUpdate === true, t, owner.current?.signal);
  }, [autoUpdate, t]);
}
