// Drives `kavro mcp serve` as an AI client does, with the MCP client library over standard input
// and output, and prints one JSON document with what the server answered. Every structured tool
// answer is also checked against its tool's outputSchema with ajv, beside the library's own check.
//
// Usage: node mcp-session.mjs '<plan>'
//   plan: {"command": path of kavro, "args": [...], "env": {...},
//          "calls": [{"tool": name, "arguments": {...}}, ...],
//          "resource": uri, "prompt": name}
// The library passes on only a few variables of its own environment, so the plan names every
// variable the server needs (KAVRO_HOME, HOME, CLAUDE_PROJECT_DIR).
import Ajv2020 from "ajv/dist/2020.js";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const plan = JSON.parse(process.argv[2]);
const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args,
  env: plan.env,
  stderr: "inherit",
});
const client = new Client({ name: "kavro-node-test", version: "1.0.0" });
await client.connect(transport);

const report = {
  server: client.getServerVersion(),
  capabilities: client.getServerCapabilities(),
  instructions: client.getInstructions(),
};
const listed = await client.listTools();
report.tools = listed.tools.map((tool) => tool.name);
const outputSchemas = Object.fromEntries(listed.tools.map((t) => [t.name, t.outputSchema]));

report.calls = [];
for (const call of plan.calls) {
  const result = await client.callTool({ name: call.tool, arguments: call.arguments });
  let schemaErrors = null;
  if (!result.isError && result.structuredContent !== undefined) {
    const ajv = new Ajv2020({ strict: true, allowUnionTypes: true });
    const validate = ajv.compile(outputSchemas[call.tool]);
    schemaErrors = validate(result.structuredContent) ? [] : validate.errors;
  }
  report.calls.push({ tool: call.tool, result, schemaErrors });
}

if (plan.resource) {
  report.resource = await client.readResource({ uri: plan.resource });
}
if (plan.prompt) {
  report.prompt = await client.getPrompt({ name: plan.prompt });
}
await client.close();
console.log(JSON.stringify(report));
