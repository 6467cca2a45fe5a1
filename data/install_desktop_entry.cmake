# Writes the desktop entry for the program installed under CMAKE_INSTALL_PREFIX (run by
# `cmake --install`, so the prefix is the one given at install time, without DESTDIR, which is
# only where the files are staged).
#   -DTEMPLATE=<app.desktop.in> -DOUTPUT=<file> -DAPP_ID=<identifier> -DPREFIX=<install prefix>
set(program "${PREFIX}/bin/tidewick")
# One quoted argument of Exec: inside the quotes ", `, $ and \ take a backslash, % is doubled,
# and the key's own escaping doubles every backslash.
function(tw_exec_argument out text)
  string(REPLACE "\\" "\\\\" quoted "${text}")
  string(REPLACE "\"" "\\\"" quoted "${quoted}")
  string(REPLACE "`" "\\`" quoted "${quoted}")
  string(REPLACE "$" "\\$" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(${out} "\"${quoted}\"" PARENT_SCOPE)
endfunction()
tw_exec_argument(program_argument "${program}")
# Launchers built on GLib (GNOME's among them) check that Exec's program exists before they turn
# %% back into %, so they refuse an entry whose program path holds a %. Such a path goes to
# /bin/sh as an argument instead, which the launcher expands before the shell runs the program.
if(program MATCHES "%")
  tw_exec_argument(run_first "exec \"$0\"")
  set(TW_EXEC "/bin/sh -c ${run_first} ${program_argument}")
else()
  set(TW_EXEC "${program_argument}")
endif()
# TryExec is a plain string value: only the key's own escaping applies.
string(REPLACE "\\" "\\\\" TW_TRY_EXEC "${program}")
set(TW_APP_ID "${APP_ID}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
