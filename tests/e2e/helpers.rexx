/* Helpers shared by the end-to-end procedures. run-procedure.sh appends this
   file to each procedure before running it, since REXX has no include. */

/* One expectation: strict comparison, both sides shown on failure. */
check:
  parse arg checkWhat, checkGot, checkWant
  if checkGot == checkWant then return
  failures = failures + 1
  say 'FAIL' checkWhat': got' shown(checkGot) 'want' shown(checkWant)
  return

/* Printable text in quotes, anything else in hexadecimal. */
shown: procedure
  parse arg text
  if verify(text, xrange('20'x, '7E'x)) = 0 then return '"'text'"'
  return "'"c2x(text)"'x"

/* The call in the text must be refused by the package: REXX error 40. */
refused:
  parse arg refusedCall
  signal on syntax name refusedTrap
  interpret 'refusedResult =' refusedCall
  signal off syntax
  failures = failures + 1
  say 'FAIL' refusedCall 'was accepted, result' shown(refusedResult)
  return
refusedTrap:
  if rc \= 40 then do
    failures = failures + 1
    say 'FAIL' refusedCall 'raised error' rc', not 40'
  end
  return

/* The engine's return codes by name (kNoQueue, ...), from dqadmin codes,
   so no number is written into a test. */
loadCodes:
  codeCommand = value('DQADMIN', , 'ENVIRONMENT') 'codes'
  address system codeCommand with output stem codeLine.
  do codeI = 1 to codeLine.0
    parse var codeLine.codeI codeNumber codeName .
    if datatype(codeNumber, 'W') then call value codeName, codeNumber
  end
  if symbol('kNoQueue') \= 'VAR' then do
    say 'FAIL no return codes from "$DQADMIN codes"'
    exit 99
  end
  return
