# A unit whose kept code, _Scale, multiplies its argument by the unit's
# factor; its module code sets the factor up through the kit's runtime.
        .text
        .globl  _Scale
_Scale:
        movl    4(%esp), %eax
        imull   Factor, %eax
        retl

        .globl  initialization
initialization:
        pushl   $Factor
        calll   _RegisterUnit
        addl    $4, %esp
        retl

        .globl  Finalization
Finalization:
        pushl   $Factor
        calll   _System_HandleFinally
        addl    $4, %esp
        retl

        .data
Factor:
        .long   3
