# Bash completion for the grebe tool: its commands, each command's options
# (read from the command's own --help, so that they stay in step with the
# tool), the values of options that take a word from a short list, files
# and folders where a command takes them, and the process IDs of the
# programs started with `grebe run` that can be reached now.
#
# Installed as <datadir>/bash-completion/completions/grebe, where
# bash-completion loads it on first use; it can also be sourced directly.

# The commands of the tool, from the "Commands:" part of `grebe --help`.
_grebe_commands() {
    "$1" --help 2>/dev/null | sed -n '/^Commands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'
}

# The long options of a command: the lines of its help that begin with
# one ("  --format text", "  -h, --help").
_grebe_options() {
    "$1" "$2" --help 2>/dev/null | grep -oE -- '^ +(-[a-zA-Z], )?--[a-z][a-z-]*' | grep -oE -- '--[a-z-]+' | sort -u
}

# PIDs of the programs whose live statistics socket is in the socket
# folder (--socket-dir on the command line, else $GREBE_SOCKET_DIR, else
# /tmp/grebe-UID) and whose process is still there.
_grebe_pids() {
    local dir=${GREBE_SOCKET_DIR:-/tmp/grebe-$EUID} i f pid
    for ((i = 1; i < ${#COMP_WORDS[@]} - 1; i++)); do
        if [[ ${COMP_WORDS[i]} == --socket-dir ]]; then
            dir=${COMP_WORDS[i + 1]}
        elif [[ ${COMP_WORDS[i]} == --socket-dir=* ]]; then
            dir=${COMP_WORDS[i]#--socket-dir=}
        fi
    done
    dir=${dir/#\~/$HOME}
    for f in "$dir"/*.sock; do
        [[ -S $f ]] || continue
        pid=${f##*/}
        pid=${pid%.sock}
        [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && printf '%s\n' "$pid"
    done
}

_grebe_files() {
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$1"))
}

_grebe_dirs() {
    local IFS=$'\n'
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -d -- "$1"))
}

_grebe() {
    local tool=${COMP_WORDS[0]} cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()
    # A tool given by a path that is not there (yet): the installed one.
    [[ $tool == */* && ! -x $tool ]] && tool=grebe

    # The command: the first word after the tool's own options.
    local cmd= at=0 i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} != -* ]]; then
            cmd=${COMP_WORDS[i]}
            at=$i
            break
        fi
    done
    if [[ -z $cmd ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--help --version' -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(_grebe_commands "$tool") help" -- "$cur"))
        fi
        return
    fi

    if [[ $cmd == help ]]; then
        ((COMP_CWORD == at + 1)) && COMPREPLY=($(compgen -W "$(_grebe_commands "$tool")" -- "$cur"))
        return
    fi

    # grebe run: once the program is named, the words are the program's.
    if [[ $cmd == run ]]; then
        local takes_value='--backend|--report|--output|-o|--dump|--socket-dir|--timeline|--interval'
        for ((i = at + 1; i < COMP_CWORD; i++)); do
            local w=${COMP_WORDS[i]}
            if [[ $w == -- ]]; then
                if ((COMP_CWORD == i + 1)); then
                    COMPREPLY=($(compgen -c -- "$cur"))
                else
                    _grebe_files "$cur"
                fi
                return
            fi
            if [[ $w != -* ]]; then
                local p=${COMP_WORDS[i - 1]}
                if ! [[ $p =~ ^($takes_value)$ ]]; then
                    _grebe_files "$cur"
                    return
                fi
            fi
        done
    fi

    # Values of the option before the word.
    case $prev in
    --format)
        if [[ $cmd == stats ]]; then
            COMPREPLY=($(compgen -W 'text csv json openmetrics' -- "$cur"))
        else
            COMPREPLY=($(compgen -W 'text csv json' -- "$cur"))
        fi
        return ;;
    --backend) COMPREPLY=($(compgen -W 'tracking traceback' -- "$cur")); return ;;
    --report) COMPREPLY=($(compgen -W 'exit none' -- "$cur")); return ;;
    --live) COMPREPLY=($(compgen -W "$(_grebe_pids)" -- "$cur")); return ;;
    --output | -o | --timeline) _grebe_files "$cur"; return ;;
    --dump | --socket-dir) _grebe_dirs "$cur"; return ;;
    --uuid | --timeout | --interval | --top | --title | --listen) return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_grebe_options "$tool" "$cmd")" -- "$cur"))
        return
    fi
    case $cmd in
    read | diff | plot) _grebe_files "$cur" ;;
    stats) COMPREPLY=($(compgen -W "$(_grebe_pids)" -- "$cur")) ;;
    run) COMPREPLY=($(compgen -c -- "$cur")) ;;
    esac
}

complete -F _grebe grebe
