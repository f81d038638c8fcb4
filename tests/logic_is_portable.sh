#!/bin/sh
# The subsystems know nothing of Linux and never print: only platform/ does.
cd "$(dirname "$0")/.." || exit 2
hits=$(grep -rn -E '#include <(unistd|termios|poll|csignal|signal|fcntl|dirent|curses|ncurses[a-z]*)\.?h?>|#include <sys/|std::(cout|cerr|clog)|\b(printf|fprintf|puts|perror)\(' \
  core effects shell player editor files)
if [ -n "$hits" ]; then
  echo "OS code or console output in the subsystems:"
  echo "$hits"
  exit 1
fi
echo "subsystems are free of OS code"
