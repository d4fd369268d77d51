
Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            data   0200   0002 =      2. bytes (rel,con,ram)

       Addr  Global Symbol
      -----  --------------------------------
       0200  __data_start
       0202  __data_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                             bss   0202   0024 =     36. bytes (rel,con,ram)

       Addr  Global Symbol
      -----  --------------------------------
       0202  __bss_start
       0202  __exit_status
       0204  results
       0224  scratch
       0226  __bss_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                           idata   1100   0002 =      2. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       1100  __idata_start
       1102  __idata_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                        func_lit   1102   0004 =      4. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       1102  __func_lit_start
       1106  __func_lit_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            text   1106   0246 =    582. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       1106  __crt_start
       1106  __text_start
       113C  _exit
       113C  exit
       1144  __crt_halt
       1146  main
       1234  stack_a
       1242  stack_b
       1250  stack_c
       12DE  $cb$keep
       12EA  $ce$keep
       12F6  handler
       1300  <created procedures>
       1330  __text_end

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

