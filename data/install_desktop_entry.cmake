# Writes the desktop entry for the program installed under CMAKE_INSTALL_PREFIX (run by
# `cmake --install`, so the prefix is the one given at install time, without DESTDIR, which is
# only where the files are staged).
#   -DTEMPLATE=<app.desktop.in> -DOUTPUT=<file> -DAPP_ID=<identifier> -DPREFIX=<install prefix>
set(program "${PREFIX}/bin/tidewick")
# Exec takes a quoted argument: inside the quotes ", `, $ and \ take a backslash, % is doubled,
# and the key's own escaping doubles every backslash.
string(REPLACE "\\" "\\\\" quoted "${program}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
set(TW_EXEC "\"${quoted}\"")
# TryExec is a plain string value: only the key's own escaping applies.
string(REPLACE "\\" "\\\\" TW_TRY_EXEC "${program}")
set(TW_APP_ID "${APP_ID}")
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
