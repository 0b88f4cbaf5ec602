# bash completion for korvane. The words come from the program itself (korvane --complete), so
# they follow whatever verbs and options the installed program has; paths inside an image come
# from korvane ls.

# korvane ls gives whole paths (folders end in "/"), of the folder typed so far.
_korvane_image_paths()
{
    local image=$1 cur=$2 dir=
    [[ $cur == */* ]] && dir=${cur%/*}
    korvane ls "$image" $dir 2>/dev/null
}

_korvane()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    if (( COMP_CWORD == 1 )); then
        COMPREPLY=($(compgen -W "$(korvane --complete verbs 2>/dev/null) --help --version" -- "$cur"))
        return
    fi
    local verb=${COMP_WORDS[1]}
    case $prev in
        --fs) COMPREPLY=($(compgen -W "$(korvane --complete fs 2>/dev/null)" -- "$cur")); return ;;
        --format) COMPREPLY=($(compgen -W "$(korvane --complete formats 2>/dev/null)" -- "$cur")); return ;;
        -C|--directory) COMPREPLY=($(compgen -d -- "$cur")); return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(korvane --complete options "$verb" 2>/dev/null)" -- "$cur"))
        return
    fi
    # Which argument is this, counting only the words that are not options (or their values)?
    local i n=0 image= word
    for (( i = 2; i < COMP_CWORD; i++ )); do
        word=${COMP_WORDS[i]}
        case $word in
            --fs|--format|--size|--compress|--name|--volume-number|--to|-C|--directory) i=$((i + 1)); continue ;;
            -*) continue ;;
        esac
        [[ $n -eq 0 ]] && image=$word
        n=$((n + 1))
    done
    local name
    name=$(korvane --complete positional "$verb" "$n" 2>/dev/null)
    case $name in
        PATH|ARGS)
            if [[ -n $image && -f $image ]]; then
                local IFS=$'\n'
                COMPREPLY=($(compgen -W "$(_korvane_image_paths "$image" "$cur")" -- "$cur"))
                compopt -o nospace 2>/dev/null || true
                return
            fi ;;
        TYPE|AUX|ACCESS|NAME) return ;;
    esac
    COMPREPLY=($(compgen -f -- "$cur"))
}

complete -o filenames -F _korvane korvane
