# cmake -DPROGRAM=... -DRESULTS=... -P smoke_run.cmake: one short run of a
# benchmark program; it passes when the program ends well and has written
# at least one row below the header. The figures themselves are not judged.
file(REMOVE ${RESULTS})
execute_process(COMMAND ${PROGRAM} --smoke --results=${RESULTS}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --smoke ended with ${status}")
endif()
if(NOT EXISTS ${RESULTS})
  message(FATAL_ERROR "${PROGRAM} wrote no ${RESULTS}")
endif()
file(STRINGS ${RESULTS} lines)
list(LENGTH lines count)
if(count LESS 2)
  message(FATAL_ERROR "${PROGRAM} wrote no rows to ${RESULTS}")
endif()
math(EXPR rows "${count} - 1")
message(STATUS "${PROGRAM}: ${rows} rows")
