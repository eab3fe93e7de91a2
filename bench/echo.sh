#!/usr/bin/env bash
# Keystroke to echo, beside x0vncserver: bench/slowlink.sh's echo part alone (see there).
exec "$(dirname "$0")/slowlink.sh" echo
