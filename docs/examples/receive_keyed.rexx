/* Receive from a keyed queue: compare keys, get the key back, and store
   entries into compound variables. */
call RxFuncAdd 'VUMOLoadFuncs', 'VOVUZAZU', 'VUMOLoadFuncs'
call VUMOLoadFuncs

call check 'create DOCPARTS', VUMOCreate('DOCPARTS', '', 100, , 0, 0, 1, , 4), 0
call check 'send "bolt" with key 0300', VUMOSend('DOCPARTS', '', 'bolt', '0300'), 0
call check 'send "nut" with key 0100', VUMOSend('DOCPARTS', '', 'nut', '0100'), 0
call check 'send "gear" with key 0200', VUMOSend('DOCPARTS', '', 'gear', '0200'), 0
call check 'send "cog" with key 0200', VUMOSend('DOCPARTS', '', 'cog', '0200'), 0

/* Eight arguments: the entry whose key equals 0200; the earlier one first. */
call check 'receive key EQ 0200', VUMOReceive('DOCPARTS', '', 0, 'entry', 100, , '0200', 'EQ'), 0
say '  entry "'entry'"'
if entry \== 'gear' then exit 1

/* Ten arguments: the key comes back too, in as many bytes as asked for.
   Of the keys above 0100, 0200 is the first in key order. */
call check 'receive key GT 0100', VUMOReceive('DOCPARTS', '', 0, 'entry', 100, , '0100', 'GT', 'key', 4), 0
say '  entry "'entry'" with key' key
if entry \== 'cog' | key \== '0200' then exit 1

/* Variable names are REXX symbols: a compound name stores into the element
   that its tail selects. */
n = 1
call check 'receive key LT 9999 into part.1', VUMOReceive('DOCPARTS', '', 0, 'part.n', 100, , '9999', 'LT', 'partkey.n', 4), 0
say '  part.1 "'part.1'" with key' partkey.1
if part.1 \== 'nut' then exit 1

call check 'receive key EQ 0100 (none left)', VUMOReceive('DOCPARTS', '', 0, 'entry', 100, , '0100', 'EQ'), 7
call check 'receive with comparison "XX"', VUMOReceive('DOCPARTS', '', 0, 'entry', 100, , '0100', 'XX'), 9
call check 'non-keyed receive from DOCPARTS', VUMOReceive('DOCPARTS', '', 0, 'entry', 100), 5

call check 'delete DOCPARTS', VUMODelete('DOCPARTS'), 0
exit 0

check: procedure
  parse arg what, code, expected, system
  say what '->' code
  if code = expected then return
  say '  expected' expected':' VUMOGetMsg(system)
  exit 1
