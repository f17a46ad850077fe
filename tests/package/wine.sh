# Sourced by the package checks. exits_under_wine EXE CODE: whether the
# 32-bit program EXE exits with CODE under wine, tried three times at most
# (a wine that fails to start is tried again); wine_exit holds the last code.
exits_under_wine() {
    local try
    for try in 1 2 3; do
        wine_exit=0
        /usr/lib/wine/wine "$1" >/dev/null 2>&1 || wine_exit=$?
        [[ $wine_exit == "$2" ]] && return 0
    done
    return 1
}
