// Parses PowerShell files with the tree-sitter grammar and prints one line
// per ERROR or missing node ("file:line:column: ..."). Exit 0: no such node;
// 1: some; 2: the parser could not be loaded.
// Usage: node ps_syntax_check.mjs <node_modules dir> <file>...
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, ...files] = process.argv.slice(2);
let Parser, PowerShell;
try {
  Parser = createRequire(join(modules, 'noop.js'))('tree-sitter');
  const url = pathToFileURL(join(modules, 'tree-sitter-powershell', 'bindings', 'node', 'index.js'));
  PowerShell = (await import(url.href)).default;
} catch (e) {
  console.log(`cannot load the PowerShell grammar from ${modules}: ${e.message}`);
  process.exit(2);
}

const parser = new Parser();
parser.setLanguage(PowerShell);
let bad = 0;
for (const file of files) {
  const tree = parser.parse(readFileSync(file, 'utf8'));
  const stack = [tree.rootNode];
  while (stack.length) {
    const node = stack.pop();
    if (node.type === 'ERROR' || node.isMissing) {
      bad++;
      const where = `${file}:${node.startPosition.row + 1}:${node.startPosition.column + 1}`;
      console.log(`${where}: ${node.isMissing ? 'missing ' + node.type : 'syntax error'}`);
    }
    for (let i = node.childCount - 1; i >= 0; i--) stack.push(node.child(i));
  }
}
process.exit(bad ? 1 : 0);
