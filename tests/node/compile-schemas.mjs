// Compiles every input and output schema of the tool contract with a JSON Schema draft 2020-12
// compiler in strict mode (union types such as ["string", "null"] allowed), as a client's
// validator would, and prints one line per schema that does not compile.
// Usage: node compile-schemas.mjs path/to/toolset.json
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";

const doc = JSON.parse(readFileSync(process.argv[2], "utf8"));
const tools = [...doc.tools, ...doc.next.new_tools];
if (doc.tools.length !== 11 || doc.next.new_tools.length !== 23) {
  console.error(`expected 11 and 23 tool objects, found ${doc.tools.length} and ${doc.next.new_tools.length}`);
  process.exit(1);
}

let passed = 0;
let failed = 0;
for (const tool of tools) {
  for (const member of ["inputSchema", "outputSchema"]) {
    const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
    try {
      ajv.compile(tool[member]);
      passed++;
    } catch (err) {
      failed++;
      console.error(`${tool.name} ${member}: ${err.message}`);
    }
  }
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
