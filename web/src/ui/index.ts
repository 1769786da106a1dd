// The component kit: every view builds its screens from these.

export { Badge, type BadgeTone } from './Badge';
export { Banner, type BannerProps } from './Banner';
export {
  Button,
  buttonClass,
  buttonVariants,
  IconButton,
  type ButtonProps,
  type ButtonVariant,
  type IconButtonProps,
} from './Button';
export { cn } from './cn';
export { ConfirmDialog, Dialog, type ConfirmProps } from './Dialog';
export {
  Checkbox,
  fieldClass,
  FileInput,
  FormError,
  Input,
  Select,
  TextArea,
  type FieldSize,
} from './Field';
export { t, fill, type Vars } from './i18n';
export { InlineEdit, type InlineEditProps } from './InlineEdit';
export { Markdown } from './Markdown';
export { Menu, type MenuItem } from './Menu';
export { NavItem, type NavItemProps } from './NavItem';
export { Popover } from './Popover';
export { EmptyState, ErrorBox, Loading } from './States';
export { Table, type Column } from './Table';
export { Tab, TabList, TabPanel, Tabs } from './Tabs';
export { Tooltip, TooltipProvider } from './Tooltip';
export { offerUndo, UndoToast } from './Undo';
export { useConfirm, type ConfirmRequest } from './useConfirm';
