-- Run by neovim_diagnostic.sh in `nvim --headless -u NONE`: loads editors/neovim/vek.lua, opens
-- $VEK_FILE, waits for the server's diagnostics and writes them to $VEK_OUT as
-- "LINE:COLUMN SEVERITY MESSAGE" (line and byte column from 1, as Neovim places them).
vim.cmd('filetype on')  -- as any configuration has it; -u NONE leaves it off
package.path = os.getenv('VEK_EDITORS') .. '/neovim/?.lua;' .. package.path
require('vek').setup({ cmd = { os.getenv('VEK'), 'lsp' } })
vim.cmd('edit ' .. vim.fn.fnameescape(os.getenv('VEK_FILE')))
local buf = vim.api.nvim_get_current_buf()
local got = vim.wait(20000, function() return #vim.diagnostic.get(buf) > 0 end, 20)
local lines = {}
for _, d in ipairs(vim.diagnostic.get(buf)) do
  table.insert(lines, string.format('%d:%d %d %s', d.lnum + 1, d.col + 1, d.severity, d.message))
end
if not got then table.insert(lines, 'no diagnostics within 20 s; filetype ' .. vim.bo.filetype) end
vim.fn.writefile(lines, os.getenv('VEK_OUT'))
vim.cmd('qall!')
