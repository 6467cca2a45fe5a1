// The four log-file commands: read, describe, clear and copy the application's log file.
#pragma once

#include <cstdint>
#include <string>

#include "core/command.hpp"
#include "core/typed.hpp"

namespace tw::logger {

// The answer of get_log_info.
struct LogInfo {
    std::string path;         // the log file's path, invalid UTF-8 replaced by U+FFFD
    std::uint64_t size = 0;   // bytes; 0 when the file does not exist
    std::uint64_t lines = 0;  // line count; 0 when the file does not exist
    bool exists = false;
};

// read_logs: optional `lines` (u64). The whole text, or its last `lines` lines joined by line
// feeds; "日志文件不存在" when there is no log file.
tw::CommandResult read_logs(const tw::CommandArgs& args);
// get_log_info: LogInfo.
tw::CommandResult get_log_info(const tw::CommandArgs& args);
// clear_logs: truncates the file; "日志已清空", or "日志文件不存在" when there is no log file.
tw::CommandResult clear_logs(const tw::CommandArgs& args);
// export_logs: `targetPath` (text). Copies the file's bytes there; "日志已导出到: " + targetPath.
tw::CommandResult export_logs(const tw::CommandArgs& args);

}  // namespace tw::logger

template <>
struct tw::json::Record<tw::logger::LogInfo> {
    static constexpr std::string_view name = "LogInfo";
    static constexpr auto fields = std::make_tuple(
        tw::json::field("path", &tw::logger::LogInfo::path),
        tw::json::field("size", &tw::logger::LogInfo::size),
        tw::json::field("lines", &tw::logger::LogInfo::lines),
        tw::json::field("exists", &tw::logger::LogInfo::exists));
};
