// The App root's update effect. It runs when the App root mounts and again whenever the automatic
// update switch or the language (through the translation function) changes: the post-update
// check, and with `autoUpdate` on the background update 3 s later. The self-update flow is not
// part of the page yet; the effect holds its place so that the App root's effects already run
// in their final order (shortcut, auto-launch, update).
import { useEffect } from "react";
import type { TFunction } from "i18next";

export function useUpdateEffect(autoUpdate: boolean | undefined, t: TFunction): void {
  useEffect(() => {}, [autoUpdate, t]);
}
