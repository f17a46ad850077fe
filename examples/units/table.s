# A unit of the library: a table of values, and module code that fills a
# cache through the kit's runtime.
        .text
        .globl  initialization
initialization:
        pushl   $_Table
        calll   _RegisterUnit
        addl    $4, %esp
        retl

        .globl  Finalization
Finalization:
        calll   HandleFinallyHelper
        retl

HandleFinallyHelper:
        pushl   $_Table
        calll   _System_HandleFinally
        addl    $4, %esp
        retl

        .data
        .globl  _Table
_Table:
        .long   10, 20, 30, 40
