#!/bin/sh
# Whether every outside command the tests and scripts call is there, each with the Debian package
# that provides it: a missing install step fails here in a second, one line a command, instead of
# deep inside a test. Also sox's MP3 format and the Python modules of the fake servers. And every
# package named here is in scripts/setup's list (a machine that had one installed by hand would
# pass the first check and hide the missing step).
#   check_commands.sh SOURCE_ROOT
# Only shell built-ins decide what is missing, so that an empty PATH still names every package.
set -u
root=$1

# command  package: what the tests, their servers and scripts/test run.
table='
python3 python3
cmake cmake
ctest cmake
ninja ninja-build
clang clang
clang++ clang
setarch util-linux
unshare util-linux
setsid util-linux
pgrep procps
nginx nginx-light
lighttpd lighttpd
vsftpd vsftpd
curl curl
aria2c aria2
mktorrent mktorrent
transmission-create transmission-cli
transmission-show transmission-cli
rhash rhash
ed2k-link rhash
openssl openssl
xxd xxd
iconv libc-bin
sha256sum coreutils
md5sum coreutils
numfmt coreutils
base64 coreutils
mkfifo coreutils
timeout coreutils
gzip gzip
xmlwf expat
xmllint libxml2-utils
hb-shape libharfbuzz-bin
fc-list fontconfig
ip iproute2
convert imagemagick
compare imagemagick
identify imagemagick
import imagemagick
Xvfb xvfb
xkbcomp x11-xkb-utils
xdotool xdotool
xwininfo x11-utils
xdpyinfo x11-utils
xclip xclip
sox sox
soxi sox
desktop-file-validate desktop-file-utils
xdg-user-dir xdg-user-dirs
'
# module  package: what the fake servers (python3) import.
modules='
pyftpdlib python3-pyftpdlib
cryptography python3-cryptography
'

missing=0
needed=
say_missing() {
    printf '%s: missing; install the package %s (scripts/setup does)\n' "$1" "$2"
    missing=1
    case " $needed " in *" $2 "*) ;; *) needed="$needed $2" ;; esac
}

set -f
set -- $table
while [ $# -ge 2 ]; do
    command -v "$1" >/dev/null 2>&1 || say_missing "$1" "$2"
    shift 2
done
# sox's formats are modules of their own packages: the player's test makes an MP3 file.
if command -v sox >/dev/null 2>&1; then
    case " $(sox -h 2>&1) " in
    *"AUDIO FILE FORMATS:"*" mp3 "*) ;;
    *) say_missing "sox's mp3 format" libsox-fmt-mp3 ;;
    esac
fi
# The tests run the system's python3 where there is one (another on the PATH may lack the modules).
python=python3
[ ! -x /usr/bin/python3 ] || python=/usr/bin/python3
if command -v $python >/dev/null 2>&1; then
    set -- $modules
    while [ $# -ge 2 ]; do
        $python -c "import $1" >/dev/null 2>&1 || say_missing "python3's module $1" "$2"
        shift 2
    done
fi

# The packages of scripts/setup: the words between "packages=(" and ")", comments left out.
setup_packages=
in_list=0
while IFS= read -r line; do
    case $line in
    "packages=("*) in_list=1; continue ;;
    ")"*) [ $in_list = 1 ] && break ;;
    esac
    [ $in_list = 1 ] || continue
    line=${line%%#*}
    setup_packages="$setup_packages $line"
done <"$root/scripts/setup"
# Debian's essential packages are on every system and need no install step.
essential='coreutils gzip libc-bin util-linux'
set -- $table $modules "sox's-mp3-format" libsox-fmt-mp3
while [ $# -ge 2 ]; do
    case " $essential $(printf '%s ' $setup_packages)" in
    *" $2 "*) ;;
    *) printf '%s: its package %s is not in scripts/setup\n' "$1" "$2"; missing=1 ;;
    esac
    shift 2
done

if [ $missing = 1 ]; then
    [ -z "$needed" ] || printf 'to install them: apt-get install%s\n' "$needed"
    exit 1
fi
echo "every outside command is there"
