# A unit of the library: _Lookup returns the table's entry at its argument.
        .text
        .globl  _Lookup
_Lookup:
        movl    4(%esp), %eax
        movl    _Table(,%eax,4), %eax
        retl

        .globl  initialization
initialization:
        calll   _RegisterUnit
        retl

        .globl  Finalization
Finalization:
        calll   _System_HandleFinally
        retl
