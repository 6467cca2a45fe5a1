// The page's description of the native commands and the records they exchange. Everything the
// page knows about the native side's names lives here, as plain data: the TypeScript types below
// are derived from it, and the contract test compares it with the description that the native
// side prints of its own command table, records and enumerations, so a renamed command or field
// fails a test instead of the running page.
//
// A kind is written as the native side names it:
//   "string" | "bool" | "u16" | "u64" | "i64" | "f64" | "json" | "null"
//   an enumeration or record name below
//   kind + "[]"  a list of that kind
//   kind + "?"   the kind or null (a missing argument, or a record field written as null)

export const enums = {
  TimeRange: ["last5hours", "today", "last7days", "thisweek", "thismonth", "alltime"],
  Granularity: ["30min", "hourly", "daily", "segments"],
} as const;

// Field order is the order in which the native side writes the fields.
export const records = {
  DataPoint: {
    timestamp: "string",
    inputTokens: "u64",
    outputTokens: "u64",
    cacheReadTokens: "u64",
    cacheCreationTokens: "u64",
    totalTokens: "u64",
    totalCost: "f64",
  },
  UsageReport: {
    range: "TimeRange",
    granularity: "Granularity",
    dataPoints: "DataPoint[]",
    totals: "DataPoint",
  },
  DailyUsageItem: {
    date: "string",
    inputTokens: "u64",
    outputTokens: "u64",
    cacheCreationTokens: "u64",
    cacheReadTokens: "u64",
    totalTokens: "u64",
    totalCost: "f64",
  },
  UsageQuery: {
    range: "TimeRange",
    granularity: "Granularity?",
  },
  CacheStatus: {
    totalSizeBytes: "u64",
    fileCount: "u64",
    oldestCache: "string",
    newestCache: "string",
  },
  CcrTransformer: {
    use: "json[]?",
  },
  CcrProvider: {
    name: "string",
    api_base_url: "string?",
    api_key: "string?",
    models: "string[]?",
    transformer: "CcrTransformer?",
  },
  CcrConfig: {
    PORT: "u16",
    APIKEY: "string",
    Providers: "CcrProvider[]",
  },
  LogInfo: {
    path: "string",
    size: "u64",
    lines: "u64",
    exists: "bool",
  },
} as const;

// The 24 commands: the keys of their argument object and the kind of their answer.
export const commands = {
  get_usage_stats: { args: { range: "TimeRange", granularity: "Granularity?" }, result: "UsageReport" },
  get_multiple_usage_stats: { args: { queries: "UsageQuery[]" }, result: "UsageReport[]" },
  clear_usage_cache: { args: { pattern: "string?" }, result: "null" },
  get_cache_status: { args: {}, result: "CacheStatus" },
  get_yearly_usage_stats: { args: {}, result: "DailyUsageItem[]" },
  check_ccr_installed: { args: {}, result: "bool" },
  install_ccr: { args: {}, result: "string" },
  setup_ccr_config: { args: { openrouterApiKey: "string", openrouterBaseUrl: "string" }, result: "string" },
  read_ccr_config: { args: {}, result: "CcrConfig" },
  update_claude_settings_for_ccr: {
    args: { apiKey: "string", baseUrl: "string", modelName: "string" },
    result: "string",
  },
  switch_to_claude_official_mode: { args: {}, result: "string" },
  save_api_config_to_claude: { args: { apiKey: "string", baseUrl: "string", modelName: "string" }, result: "string" },
  launch_claude_code: { args: {}, result: "string" },
  setup_notification_hook: { args: { enable: "bool" }, result: "string" },
  setup_task_completion_hook: { args: { enable: "bool" }, result: "string" },
  check_notification_hook_enabled: { args: {}, result: "bool" },
  check_task_completion_hook_enabled: { args: {}, result: "bool" },
  get_notification_port: { args: {}, result: "u16" },
  get_simple_system_info: { args: {}, result: "string" },
  read_logs: { args: { lines: "u64?" }, result: "string" },
  get_log_info: { args: {}, result: "LogInfo" },
  clear_logs: { args: {}, result: "string" },
  export_logs: { args: { targetPath: "string" }, result: "string" },
  take_screenshot: { args: {}, result: "string" },
} as const;

// ---- types derived from the description ----

type Enums = typeof enums;
type Records = typeof records;
export type EnumName = keyof Enums;
export type RecordName = keyof Records;
export type CommandName = keyof typeof commands;

/** The TypeScript type of a kind. */
export type KindType<K> = K extends `${infer Inner}?`
  ? KindType<Inner> | null
  : K extends `${infer Inner}[]`
    ? KindType<Inner>[]
    : K extends "string"
      ? string
      : K extends "bool"
        ? boolean
        : K extends "u16" | "u64" | "i64" | "f64"
          ? number
          : K extends "null"
            ? null
            : K extends "json"
              ? unknown
              : K extends EnumName
                ? Enums[K][number]
                : K extends RecordName
                  ? RecordType<K>
                  : never;

export type RecordType<N extends RecordName> = {
  -readonly [F in keyof Records[N]]: KindType<Records[N][F]>;
};

type OptionalKeys<D> = { [F in keyof D]: D[F] extends `${string}?` ? F : never }[keyof D];

// An argument object: "?" kinds may be left out (sent as absent) or given as null.
type ArgsType<D> = {
  -readonly [F in Exclude<keyof D, OptionalKeys<D>>]: KindType<D[F]>;
} & {
  -readonly [F in OptionalKeys<D>]?: KindType<D[F]>;
};

export type CommandArgs<N extends CommandName> = ArgsType<(typeof commands)[N]["args"]>;
export type CommandResult<N extends CommandName> = KindType<(typeof commands)[N]["result"]>;

export type TimeRange = Enums["TimeRange"][number];
export type Granularity = Enums["Granularity"][number];
export type DataPoint = RecordType<"DataPoint">;
export type UsageReport = RecordType<"UsageReport">;
export type DailyUsageItem = RecordType<"DailyUsageItem">;
export type UsageQuery = RecordType<"UsageQuery">;
export type CacheStatus = RecordType<"CacheStatus">;
export type CcrTransformer = RecordType<"CcrTransformer">;
export type CcrProvider = RecordType<"CcrProvider">;
export type CcrConfig = RecordType<"CcrConfig">;
export type LogInfo = RecordType<"LogInfo">;
