# A unit as the kit lays it out: normal code first, then the module
# initialization and finalization code at the end of .text.
        .text
        .globl  _Compute
_Compute:
        pushl   %ebp
        movl    %esp, %ebp
        movl    8(%ebp), %eax
        addl    _Counter, %eax
        calll   _Helper
        popl    %ebp
        retl

        .globl  initialization
initialization:
        pushl   %ebp
        movl    %esp, %ebp
        movl    $0, _Counter
        calll   _RegisterUnit
        popl    %ebp
        retl

        .globl  Finalization
Finalization:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   $_Counter
        calll   _System_HandleFinally
        popl    %ebp
        retl

        .data
        .globl  _Counter
_Counter:
        .long   7
_Table:
        .long   _Compute

        .bss
        .globl  _Buffer
_Buffer:
        .zero   64
