# Installs the build into PREFIX and checks that the web viewer is where the installed host
# looks for it (share/veralume/web-client beside bin/), with noVNC's core and licence.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status})")
endif()
foreach(file bin/veralume-server share/veralume/web-client/index.html share/veralume/web-client/viewer.json
        share/veralume/web-client/app.js share/veralume/web-client/file_clipboard.js
        share/veralume/web-client/novnc/core/rfb.js share/veralume/web-client/novnc/vendor/pako/lib/zlib/inflate.js
        share/veralume/web-client/novnc/LICENSE.txt)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
file(GLOB_RECURSE stray ${PREFIX}/share/veralume/web-client/*.stamp ${PREFIX}/share/veralume/web-client/tests/*)
if(stray)
  message(FATAL_ERROR "installed what is not the viewer's: ${stray}")
endif()
file(REMOVE_RECURSE ${PREFIX})
