
Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            data   0200   0002 =      2. bytes (rel,con,ram)

       Addr  Global Symbol
      -----  --------------------------------
       0200  __data_start
       0202  __data_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                             bss   0202   002C =     44. bytes (rel,con,ram)

       Addr  Global Symbol
      -----  --------------------------------
       0202  __bss_start
       0202  __exit_status
       0204  results
       022C  scratch
       022E  __bss_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                           idata   1100   0002 =      2. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       1100  __idata_start
       1102  __idata_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                        func_lit   1102   0006 =      6. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       1102  __func_lit_start
       1108  __func_lit_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            text   1108   030C =    780. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       1108  __crt_start
       1108  __text_start
       113E  _exit
       113E  exit
       1146  __crt_halt
       1148  main
       12A8  stack_a
       12B6  stack_b
       12C4  stack_c
       13A6  $cb$keep
       13B2  $ce$keep
       13BE  handler
       13C8  <created procedures>
       13F8  __text_end

Area                               Start  End    Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                          vector   FFE0   0020 =     32. bytes (abs,ovr,rom)

Files Linked      [ module(s) ]

./crt430.o	[ crt430 ]
features.o	[ features ]
<library>	

User Global Definitions

__stack_top = 0xa00

User Base Address Definitions

data = 0x200
lit = 0x1100
vector = 0xffe0

