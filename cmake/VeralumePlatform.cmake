# One place decides which operating-system sources a build takes.
# Portable logic lives beside its contract; the thin OS layers live in
# src/server/<capability>/platform/{mac,win,linux} and src/app/platform/{mac,win,linux},
# and are compiled only on their system.
if(APPLE)
  set(VERALUME_OS mac)
elseif(WIN32)
  set(VERALUME_OS win)
else()
  set(VERALUME_OS linux)
endif()
message(STATUS "Veralume platform layer: ${VERALUME_OS}")
