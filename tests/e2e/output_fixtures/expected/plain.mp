
Area                               Start  End    Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                          vector   FFFE   0002 =      2. bytes (abs,ovr,rom)

       Addr  Global Symbol
      -----  --------------------------------
       FFFE  __reset_vector

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                            text   1100   005E =     94. bytes (rel,con,rom)

       Addr  Global Symbol
      -----  --------------------------------
       1100  __start
       1100  __text_start
       110C  _main
       1142  _helper
       1154  _helper_function_with_a_long_name
       1156  _lib_a
       1158  _lib_b
       115A  _lib_c
       115C  _lib_d
       115E  __text_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                             bss   0200   0004 =      4. bytes (rel,con,ram)

       Addr  Global Symbol
      -----  --------------------------------
       0200  _count
       0202  _flag
       0204  __bss_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                           zpage   0300   0010 =     16. bytes (rel,con,pag,ram)

       Addr  Global Symbol
      -----  --------------------------------
       0300  _ztab
       0310  __zpage_end

Area                               Addr   Size   Decimal Bytes (Attributes)
--------------------------------   ----   ----   ------- ----- ------------
                             ovl   0310   000A =     10. bytes (rel,ovr,ram)

       Addr  Global Symbol
      -----  --------------------------------
       0310  _ov_main
       0310  _ov_util
       031A  __ovl_end

Files Linked      [ module(s) ]

crt430.o	[ crt430 ]
main.o	[ main ]
util.o	[ util ]
<library>	[ lib_a_string_and_memory_module, lib_b_string_and_memory_module, lib_c_string_and_memory_module ]
[ lib_d_string_and_memory_module ]

User Global Definitions

STACK_SIZE = 0x50
STACK_TOP = 0xa00

User Base Address Definitions

text = 0x1100
bss = 0x200
zpage = 0x300
nowhere=0x4000

