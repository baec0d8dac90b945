# SPDX-License-Identifier: Apache-2.0
# A manual page as it is installed (cmake -P, with INPUT, OUTPUT and
# VERSION): the project's version put into the footer of its .TH line, and
# compressed as Debian has it (gzip -9n: no name, no time stamp).
file(READ ${INPUT} page)
string(REGEX REPLACE "^(\\.TH [^\n]*\"tarnic-capture)\"" "\\1 ${VERSION}\"" page "${page}")
file(WRITE ${OUTPUT}.page "${page}")
execute_process(COMMAND gzip -9n -c ${OUTPUT}.page OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE failed)
file(REMOVE ${OUTPUT}.page)
if (failed)
	message(FATAL_ERROR "gzip of ${INPUT} failed")
endif()
