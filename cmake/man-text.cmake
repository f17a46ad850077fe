# Renders the man page as plain text for Windows, which has no man: groff's
# ASCII output without overstrikes or tabs, CR LF line ends.
#   cmake -DGROFF=... -DCOL=... -DIN=man/obsnip.1 -DOUT=obsnip.txt -P man-text.cmake
execute_process(COMMAND ${GROFF} -man -Tascii -P-c ${IN}
                COMMAND ${COL} -bx
                OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed OR text STREQUAL "")
  message(FATAL_ERROR "${IN}: groff | col -bx gave no text (${failed})")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
