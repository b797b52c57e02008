# The sources of a folder that this system builds: the shared *.cpp files and
# its own *_posix.cpp or *_win32.cpp ones. Platform code lives only in those.
function(race_platform_sources out folder)
  file(GLOB shared CONFIGURE_DEPENDS "${folder}/*.cpp")
  list(FILTER shared EXCLUDE REGEX "_(posix|win32)\\.cpp$")
  if(WIN32)
    file(GLOB system CONFIGURE_DEPENDS "${folder}/*_win32.cpp")
  else()
    file(GLOB system CONFIGURE_DEPENDS "${folder}/*_posix.cpp")
  endif()
  set(${out} ${shared} ${system} PARENT_SCOPE)
endfunction()
