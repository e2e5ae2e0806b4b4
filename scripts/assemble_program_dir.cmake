# Copies the program-directory template SRC into DST. Files that already exist
# in DST are kept (a user's settings, logs and certificates survive a rebuild),
# except the panel's page, script and style sheet (cvadmin/*, not cvadmin/cfg/),
# which belong to the program and follow it.
file(GLOB_RECURSE entries RELATIVE ${SRC} LIST_DIRECTORIES true ${SRC}/*)
foreach(entry ${entries})
  if(IS_DIRECTORY ${SRC}/${entry})
    file(MAKE_DIRECTORY ${DST}/${entry})
  elseif(NOT EXISTS ${DST}/${entry} OR entry MATCHES "^cvadmin/[^/]+$")
    get_filename_component(dir ${DST}/${entry} DIRECTORY)
    file(COPY ${SRC}/${entry} DESTINATION ${dir})
  endif()
endforeach()
file(MAKE_DIRECTORY ${DST}/log ${DST}/cfg/ssl/key)
