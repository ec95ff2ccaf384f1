#!/bin/sh
# The standalone app on a virtual X display: it starts without an audio device, opens its
# window, stays up, and ends cleanly when told to.
#
#   standalone_test.sh <xvfb-run> <path to the standalone executable>
set -u

xvfbrun=$1
app=$2
[ -x "$app" ] || { echo "no executable at $app"; exit 1; }

# The script below is run by the inner shell; its variables are its own.
# shellcheck disable=SC2016
exec "$xvfbrun" -a -s "-screen 0 1280x1024x24" sh -c '
app=$1
"$app" &
pid=$!

# Give it time to come up; it must not quit or crash on its own.
window=""
for i in 1 2 3 4 5 6 7 8 9 10; do
    sleep 1
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid"
        echo "FAIL: the app ended by itself after ${i}s with status $?"
        exit 1
    fi
    if command -v xwininfo >/dev/null; then
        window=$(xwininfo -root -tree | grep "\"Fernhollow\"")
        [ -n "$window" ] && [ "$i" -ge 3 ] && break
    elif [ "$i" -ge 3 ]; then
        break
    fi
done
if command -v xwininfo >/dev/null; then
    [ -n "$window" ] || { echo "FAIL: no window titled Fernhollow"; kill -KILL "$pid"; exit 1; }
    echo "window: $window"
fi

kill -TERM "$pid"
for i in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
done
if kill -0 "$pid" 2>/dev/null; then
    echo "FAIL: the app is still running 5s after SIGTERM"
    kill -KILL "$pid"
    exit 1
fi
wait "$pid"
status=$?
# Ending by the signal it was sent (128 + 15) or by itself is clean; a crash is not.
case $status in
    0|143) echo "PASS: started, showed its window and ended on SIGTERM (status $status)" ;;
    *) echo "FAIL: the app ended with status $status after SIGTERM"; exit 1 ;;
esac
' sh "$app"
