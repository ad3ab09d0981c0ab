# The floor program of bench/run.sh. A static link spares it the dynamic
# loader, the largest part of a small run that no durable run needs; the
# sanitizers cannot be linked statically.
add_executable(disk_floor EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/disk_floor.cc)
if(NOT PICKLINE_SANITIZE AND NOT PICKLINE_FUZZ)
  target_link_options(disk_floor PRIVATE -static)
endif()
