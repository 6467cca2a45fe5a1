// Typed wrappers of the application's 24 native commands. Pages call these, never `invoke` with a
// command name of their own: the names, argument keys and answer types all come from schema.ts.
// Each wrapper resolves with the command's JSON answer or rejects with its error text (a string).
import { invoke } from "../platform";
import type { CommandArgs, CommandName, CommandResult, TimeRange, UsageQuery } from "./schema";

export type {
  CacheStatus,
  CcrConfig,
  CcrProvider,
  CcrTransformer,
  CommandArgs,
  CommandName,
  CommandResult,
  DailyUsageItem,
  DataPoint,
  Granularity,
  LogInfo,
  TimeRange,
  UsageQuery,
  UsageReport,
} from "./schema";
export { commands, enums, records } from "./schema";

/** Calls a command by its name with its typed argument object. */
export function call<N extends CommandName>(name: N, args: CommandArgs<N>): Promise<CommandResult<N>> {
  return invoke<CommandResult<N>>(name, args as Record<string, unknown>);
}

// ---- usage statistics ----

/** The report of one range; the granularity is fixed by the range, so it is sent as null. */
export const getUsageStats = (range: TimeRange) => call("get_usage_stats", { range, granularity: null });
export const getMultipleUsageStats = (queries: UsageQuery[]) => call("get_multiple_usage_stats", { queries });
export const clearUsageCache = (pattern?: string) => call("clear_usage_cache", { pattern });
export const getCacheStatus = () => call("get_cache_status", {});
export const getYearlyUsageStats = () => call("get_yearly_usage_stats", {});

// ---- Claude Code configuration and the router ----

export const checkCcrInstalled = () => call("check_ccr_installed", {});
export const installCcr = () => call("install_ccr", {});
export const setupCcrConfig = (openrouterApiKey: string, openrouterBaseUrl: string) =>
  call("setup_ccr_config", { openrouterApiKey, openrouterBaseUrl });
export const readCcrConfig = () => call("read_ccr_config", {});
export const updateClaudeSettingsForCcr = (args: CommandArgs<"update_claude_settings_for_ccr">) =>
  call("update_claude_settings_for_ccr", args);
export const switchToClaudeOfficialMode = () => call("switch_to_claude_official_mode", {});
export const saveApiConfigToClaude = (args: CommandArgs<"save_api_config_to_claude">) =>
  call("save_api_config_to_claude", args);
export const launchClaudeCode = () => call("launch_claude_code", {});

// ---- hook notifications ----

export const setupNotificationHook = (enable: boolean) => call("setup_notification_hook", { enable });
export const setupTaskCompletionHook = (enable: boolean) => call("setup_task_completion_hook", { enable });
export const checkNotificationHookEnabled = () => call("check_notification_hook_enabled", {});
export const checkTaskCompletionHookEnabled = () => call("check_task_completion_hook_enabled", {});
export const getNotificationPort = () => call("get_notification_port", {});

// ---- application shell ----

export const getSimpleSystemInfo = () => call("get_simple_system_info", {});
/** The whole log, or its last `lines` lines. */
export const readLogs = (lines?: number) => call("read_logs", { lines });
export const getLogInfo = () => call("get_log_info", {});
export const clearLogs = () => call("clear_logs", {});
export const exportLogs = (targetPath: string) => call("export_logs", { targetPath });
/** Lets the user pick a screen area; answers the saved file's path. */
export const takeScreenshot = () => call("take_screenshot", {});

/** Every command's wrapper under the command's name; the compiler refuses a command without one. */
export const wrappers = {
  get_usage_stats: getUsageStats,
  get_multiple_usage_stats: getMultipleUsageStats,
  clear_usage_cache: clearUsageCache,
  get_cache_status: getCacheStatus,
  get_yearly_usage_stats: getYearlyUsageStats,
  check_ccr_installed: checkCcrInstalled,
  install_ccr: installCcr,
  setup_ccr_config: setupCcrConfig,
  read_ccr_config: readCcrConfig,
  update_claude_settings_for_ccr: updateClaudeSettingsForCcr,
  switch_to_claude_official_mode: switchToClaudeOfficialMode,
  save_api_config_to_claude: saveApiConfigToClaude,
  launch_claude_code: launchClaudeCode,
  setup_notification_hook: setupNotificationHook,
  setup_task_completion_hook: setupTaskCompletionHook,
  check_notification_hook_enabled: checkNotificationHookEnabled,
  check_task_completion_hook_enabled: checkTaskCompletionHookEnabled,
  get_notification_port: getNotificationPort,
  get_simple_system_info: getSimpleSystemInfo,
  read_logs: readLogs,
  get_log_info: getLogInfo,
  clear_logs: clearLogs,
  export_logs: exportLogs,
  take_screenshot: takeScreenshot,
} as const satisfies Record<CommandName, (...args: never[]) => Promise<unknown>>;
