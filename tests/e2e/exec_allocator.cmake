# Fails unless the velmora executable fixes the allocator's threshold for
# large blocks at start-up: with mallopt recorded by a preloaded library and
# no display, velmora must set M_MMAP_THRESHOLD (-3) to 128 KiB before it
# stops on the missing display.
#   cmake -DEXECUTABLE=<path> -DRECORDER=<library> -DSCRATCH=<folder> -P exec_allocator.cmake
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
execute_process(
  COMMAND env -i HOME=${SCRATCH} XDG_RUNTIME_DIR=${SCRATCH} XDG_CONFIG_HOME=${SCRATCH}/config
          XDG_DATA_HOME=${SCRATCH}/data LD_PRELOAD=${RECORDER} ${EXECUTABLE}
  ERROR_VARIABLE said OUTPUT_QUIET TIMEOUT 60 RESULT_VARIABLE rc)
file(REMOVE_RECURSE ${SCRATCH})
if(NOT said MATCHES "cannot open the display")
  message(FATAL_ERROR "velmora did not stop on the missing display (${rc}): ${said}")
endif()
if(NOT said MATCHES "mallopt -3 131072\n")
  message(FATAL_ERROR "velmora kept glibc's moving threshold for large blocks: ${said}")
endif()
