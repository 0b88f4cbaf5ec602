# fish completion for korvane. The words come from the program itself (korvane --complete); paths
# inside an image come from korvane ls.

function __korvane_verb
    set -l tokens (commandline -opc)
    test (count $tokens) -ge 2; and echo $tokens[2]
end

function __korvane_needs_verb
    test (count (commandline -opc)) -eq 1
end

# The name of the argument being typed, and the image given before it.
function __korvane_arg
    set -l tokens (commandline -opc)
    set -l n 0
    set -l skip 0
    set -l image
    for word in $tokens[3..-1]
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $word
            case --fs --format --size --compress --name --volume-number --to -C --directory
                set skip 1
                continue
            case '-*'
                continue
        end
        test $n -eq 0; and set image $word
        set n (math $n + 1)
    end
    echo (korvane --complete positional (__korvane_verb) $n 2>/dev/null)
    echo $image
end

function __korvane_image_paths
    set -l info (__korvane_arg)
    contains -- "$info[1]" PATH ARGS; or return
    test -f "$info[2]"; or return
    set -l cur (commandline -ct)
    set -l dir (string match -r '^.*/' -- $cur | string replace -r '/$' '')
    korvane ls $info[2] $dir 2>/dev/null
end

complete -c korvane -f
complete -c korvane -n __korvane_needs_verb -a '(korvane --complete verbs 2>/dev/null)'
complete -c korvane -n __korvane_needs_verb -l help -l version
complete -c korvane -n 'not __korvane_needs_verb' -a '(korvane --complete options (__korvane_verb) 2>/dev/null)' -n 'string match -q -- "-*" (commandline -ct)'
complete -c korvane -n 'not __korvane_needs_verb' -l fs -x -a '(korvane --complete fs 2>/dev/null)'
complete -c korvane -n 'not __korvane_needs_verb' -l format -x -a '(korvane --complete formats 2>/dev/null)'
complete -c korvane -n 'not __korvane_needs_verb; and not string match -q -- "-*" (commandline -ct)' -a '(__korvane_image_paths)'
complete -c korvane -n 'not __korvane_needs_verb; and not contains -- (__korvane_arg)[1] PATH ARGS TYPE AUX ACCESS NAME' -F
