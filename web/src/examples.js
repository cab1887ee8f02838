// The programs the page offers: a tour, each construct on its own, and one slip for each warning.
// The constructs use no names that are SQF commands, so that only the slips warn.
import tour from '../../in/simple.vek';

export const constructs = [
  { name: 'Tour of every construct', source: tour },
  { name: 'Declarations', source: 'var x = 5;\nvar label;\nvar y = (a+b)*c;\n' },
  { name: 'Assignments', source: 'x = 10;\ntotal = total+1;\n' },
  { name: 'Function calls', source: 'start();\nreport(total);\nplace(unit, getPos(base), 3);\n' },
  {
    name: 'Built-in commands',
    source: '$hint()("Hello");\n$setPos(player)(getPos(base));\n$setDamage(unit)(0.5);\n',
  },
  { name: 'return', source: 'func half(n) {\n    return n/2;\n}\n' },
  { name: 'Inline SQF', source: 'sqf: diag_log "raw"; sqf\n' },
  { name: 'if and else', source: 'if ready {\n    start();\n} else {\n    wait();\n}\n' },
  { name: 'while', source: 'while n < 10 {\n    n = n+1;\n}\n' },
  { name: 'for', source: 'for var i = 0; i < 3; i = i+1; {\n    report(i);\n}\n' },
  { name: 'each', source: 'each crates {\n    heal(_x);\n}\n' },
  {
    name: 'switch',
    source:
      'switch mode {\n    case 1:\n        start();\n    case 2:\n    case 3:\n        pause();\n' +
      '    default:\n        finish();\n}\n',
  },
  { name: 'Functions', source: 'func add(a, b) {\n    return a+b;\n}\n\nadd(1, 2);\n' },
  { name: 'A syntax error', source: 'var x = 1;\nx = a < b;\n' },
];

// One source per warning name, each firing it.
export const warnings = {
  'keyword-prefix': 'variable = 1;\n',
  'joined-words': 'x = not ready;\n',
  'dropped-text': 'foo();\nbar',
  'comment-in-quotes': '$hint()("see http://example.com");\nx = 1;\n',
  'delimiter-in-quotes': 'var s = "a;b";\n',
  'carriage-return': 'var x;\r\nvar y;\r\n',
  'upper-case-keyword': 'VAR x;\n',
  'else-if': 'if a {\n    x = 1;\n} else if b {\n    x = 2;\n}\n',
  'sqf-command-name': 'var player = 1;\nhint(player);\n',
  'unknown-command': '$shout()("hello");\n',
  'command-form': '$hint(player)("hello");\n',
  'literal-sqf': 'func half(n) {\n    return n/2;\n}\n',
};
