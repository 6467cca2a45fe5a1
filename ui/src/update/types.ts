// What the self-update feature offers the Settings page's version row.

/** What the availability check found: an offered version, or none. */
export interface UpdateOffer {
  available: boolean;
  /** The offered version, present only while `available` is true. */
  newVersion?: string;
}

/**
 * The two actions behind the version row. The page owns the row's state (the update status and
 * the installing flag) and hands the actions two setters; the self-update flow owns what it asks
 * the self-update service, what it writes to the console and which toasts it shows.
 */
export interface SettingsUpdateActions {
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
