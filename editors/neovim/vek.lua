-- Vek in Neovim's built-in LSP client: put this file on the runtime path (for example as
-- ~/.config/nvim/lua/vek.lua) and call require('vek').setup() from init.lua.
-- `cmd` defaults to { 'vek', 'lsp' }; pass setup({ cmd = { '/path/to/vek', 'lsp' } }) otherwise.
local M = {}

function M.setup(opts)
  opts = opts or {}
  local cmd = opts.cmd or { 'vek', 'lsp' }
  -- Neovim 0.7 detects file types with filetype.vim unless told otherwise, which an autocommand
  -- reaches in every version.
  vim.cmd('autocmd BufRead,BufNewFile *.vek setfiletype vek')
  vim.api.nvim_create_autocmd('FileType', {
    pattern = 'vek',
    callback = function(args)
      local config = {
        name = 'vek',
        cmd = cmd,
        root_dir = vim.fs and vim.fs.dirname(vim.api.nvim_buf_get_name(args.buf)) or vim.fn.getcwd(),
      }
      if vim.lsp.start then
        vim.lsp.start(config)  -- Neovim 0.8 and later: reuses a running server
      else
        local id = vim.lsp.start_client(config)
        if id then vim.lsp.buf_attach_client(args.buf, id) end
      end
    end,
  })
end

return M
